/**
 * A URI parser that passes every call to another one, which the test keeps
 * (see ForwardingService): the test scripts its parser between decisions of
 * Authorizers that each own a forwarder to it.
 */
#pragma once

#include "Plugin/Hierarchy/IAuthorizationParser.h"

namespace VantiroTests
{
  /* It keeps no answers of its own, so what the test changes in the target shows in the next call
     made through any forwarder. */
  class ForwardingParser : public VantiroPlugins::IAuthorizationParser
  {
  private:
    /* Not owned: the target must outlive every forwarder bound to it, and destroying a forwarder
       leaves the target and its scripted state in place. */
    IAuthorizationParser& target_;

  public:
    explicit ForwardingParser(IAuthorizationParser& target) : target_(target) {}

    void Invalidate(Vantiro::ResourceType level, const std::string& vantiroId) override
    {
      target_.Invalidate(level, vantiroId);
    }

    void NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId) override
    {
      target_.NoteLabelChange(level, vantiroId);
    }

    void NoteLabelChangeOfAll() override { target_.NoteLabelChangeOfAll(); }

    /* Here target is the caller's list to fill and target_ the parser that fills it; the list is
       passed on by reference, so the entries and the returned bool reach the caller unchanged. */
    bool Parse(VantiroPlugins::AccessedResource::List& target, const std::string& uri,
               const std::map<std::string, std::string>& getArguments) override
    {
      return target_.Parse(target, uri, getArguments);
    }

    bool IsListOfResources(const std::string& uri) const override { return target_.IsListOfResources(uri); }

    void GetSingleResourcePatterns(std::vector<boost::regex>& target) const override
    {
      target_.GetSingleResourcePatterns(target);
    }

    void AddDicomStudy(VantiroPlugins::AccessedResource::List& target, const std::string& studyInstanceUid) override
    {
      target_.AddDicomStudy(target, studyInstanceUid);
    }

    bool IsSearchOfResources(const std::string& uri) const override { return target_.IsSearchOfResources(uri); }

    bool IsHierarchyConsistent(const std::string& uri, const std::map<std::string, std::string>& getArguments) override
    {
      return target_.IsHierarchyConsistent(uri, getArguments);
    }

    /* As in Parse, the list belongs to the caller and goes on as it is, neither cleared nor copied
       here. */
    void AddChildren(VantiroPlugins::AccessedResource::List& target,
                     const VantiroPlugins::AccessedResource& parent) override
    {
      target_.AddChildren(target, parent);
    }
  };
}
